"""Example test script: connect to a device, check the OS and version it reports, disconnect.

Script parameters: `testbed` (given by the job runner), `device_name`, `expected_os`, `expected_version`.
"""

import logging

from connix.core.errors import ConnectionError
from kavex import trialbook

log = logging.getLogger(__name__)


class CommonSetup(trialbook.CommonSetup):
    @trialbook.subsection
    def connect(self, testbed, device_name):
        device = testbed.devices[device_name]
        try:
            device.connect(log_stdout=False)
        except ConnectionError as error:
            self.failed("cannot connect to %s" % device_name, from_exception=error, goto=["common_cleanup"])
        # Script parameters are seen by every test case and the cleanup.
        self.parent.parameters["device"] = device


class VersionCheck(trialbook.Testcase):
    @trialbook.setup
    def parse_version(self, device):
        self.parameters["version"] = device.parse("show version")["version"]
        log.info("%s runs %s %s", device.name, self.parameters["version"]["os"],
                 self.parameters["version"]["version"])

    @trialbook.test
    def check_os(self, device, version, expected_os):
        if version["os"] != expected_os:
            self.failed("%s runs %s, expected %s" % (device.name, version["os"], expected_os))

    @trialbook.test
    def check_version(self, device, version, expected_version):
        if version["version"] != expected_version:
            self.failed("%s runs version %s, expected %s" % (device.name, version["version"], expected_version))


class CommonCleanup(trialbook.CommonCleanup):
    @trialbook.subsection
    def disconnect(self, device=None):
        if device is not None:
            device.disconnect()
