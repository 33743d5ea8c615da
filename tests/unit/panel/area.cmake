# The panel commands, labelled with the submission tests they were kept beside.
set(PMF_AREA_LABEL submit)
