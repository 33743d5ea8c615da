# Labelled `db`, as before the folder took the area's name.
set(PMF_AREA_LABEL db)
