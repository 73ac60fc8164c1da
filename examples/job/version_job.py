"""Example job: check the OS and version of the example testbed's R1.

    quarl run examples/job/version_job.py --testbed-file examples/testbed.yaml
"""

from kavex.jobwarden import run


def main(runtime):
    run(testscript="check_version.py", runtime=runtime, device_name="R1", expected_os="Lumo",
        expected_version="17.6.3")
