# Tests that run processes named like a DCC share a lock with the
# submission tests that run a real Blender.
set(PMF_LOCKED_TESTS "*RunningPrograms*")
set(PMF_LOCKED_RESOURCE dcc_process)
