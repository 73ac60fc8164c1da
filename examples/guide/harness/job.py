"""Harness job: the lab's OSPF checks with the harness's common setup and cleanup.

    quarl run examples/guide/harness/job.py --testbed-file examples/testbed.yaml
"""
from kavex.jobwarden import run


def main(runtime):
    run(testscript="lab_harness.py", runtime=runtime,
        mapping_datafile="mapping.yaml",             # which devices the run connects, and how
        config_datafile="config.yaml",               # what is configured at setup and removed at cleanup
        pts_datafile="pts.yaml",                     # what profiling learns, where, and what it leaves out
        pts_features=["interface", "show ip route"])  # the features profiled at setup and compared at cleanup
