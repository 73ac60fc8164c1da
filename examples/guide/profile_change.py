"""Learn a feature, then profile R1 before and after a change and compare the two profiles.

    python examples/guide/profile_change.py [OUTPUT_FOLDER]

The profile of the lab as it is goes to OUTPUT_FOLDER (default: a temporary folder) as the profile file
"before" with one JSON snapshot per feature and device.  The "after" state is R1 after a change: the testbed
after-change.yaml gives R1 the recording of that state.
"""
import json
import logging
import os
import pathlib
import sys
import tempfile

from quarl.conf import Quarl
from quarl.ops.utils import get_ops
from quarl.utils.profile import Profile, summarize_comparison

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent
FEATURES = ["interface", "platform", "show version"]


def main(folder):
    # The comparison tables are log records of quarl.utils.summary; show them, and only warnings of the rest.
    # A table pads the rows of its shorter level names, so that they line up behind the level name.
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(message)s", stream=sys.stdout)
    logging.getLogger("quarl.utils.summary").setLevel(logging.INFO)

    lab = Quarl.init(str(EXAMPLES / "testbed.yaml"))
    r1 = lab.devices["R1"]
    r1.connect(log_stdout=False)

    # One feature, learnt on one device: the feature library's class for the device's OS.
    interface = get_ops("interface", r1)(r1)
    interface.learn()
    print("Loopback0 learnt:", interface.to_dict()["info"]["Loopback0"])

    # The profile of every feature of the default profile datafile, each on the device with the alias uut.
    before = Profile.learn_features(FEATURES, lab, location=folder, pts_name="before")
    print("profiled:", {feature: list(devices) for feature, devices in before.items()})
    print("saved:", sorted(os.listdir(folder)))
    with open(os.path.join(folder, "before_uut_platform_pts.json")) as stream:
        print("snapshot of platform:", json.load(stream)["platform"]["uut"]["py/state"]["info"]["version"])

    changed = Quarl.init(str(EXAMPLES / "guide" / "after-change.yaml"))
    changed.devices["R1"].connect(log_stdout=False)
    after = Profile.learn_features(FEATURES, changed, file=True)  # file=True: kept in memory, not saved

    result = Profile.compare(os.path.join(folder, "before"), after, testbed=changed)
    print("failed:", {feature: sorted(result[feature]["failed"]) for feature in FEATURES})
    summarize_comparison(result)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as output:
            main(output)
