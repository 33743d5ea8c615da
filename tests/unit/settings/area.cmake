# Labelled with the shell tests it was kept beside.
set(PMF_AREA_LABEL shell)
