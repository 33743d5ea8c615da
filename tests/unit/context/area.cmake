# The application context over a real database file, labelled with the
# store tests it was kept beside.
set(PMF_AREA_LABEL db)
