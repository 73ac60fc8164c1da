"""The mock testbed: load the example testbed, talk to its mock devices, and see what their errors say.

    python examples/guide/mock_testbed.py
"""
import pathlib
import tempfile

from connix.core.errors import ConnectionError, SubCommandFailure
from connix.eal.dialogs import Dialog, Statement
from kavex.topology.loader import TestbedFileError
from quarl.conf import Quarl

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent


def main():
    # Loading reads the testbed file and every recording it names.
    testbed = Quarl.init(str(EXAMPLES / "testbed.yaml"))
    for name, device in testbed.devices.items():
        print(f"{name}: os {device.os}, type {device.type}, alias {device.alias}, "
              f"connections {[via for via in device.connections if via != 'defaults']}")

    r1 = testbed.devices["R1"]
    r1.connect(log_stdout=False)
    print(r1.execute("show ip interface brief").splitlines()[1])
    for command in ("show bogus", "show clock"):
        try:
            r1.execute(command)
        except SubCommandFailure as error:
            print("SubCommandFailure:", error)

    # A command that asks a question needs a dialog that answers it.
    confirm = Statement(pattern=r".*\[confirm\]", action="sendline()", loop_continue=True, continue_timer=False)
    print("clear logging answered:", repr(r1.execute("clear logging", reply=Dialog([confirm]))))
    try:
        r1.execute("clear logging")
    except SubCommandFailure as error:
        print("SubCommandFailure:", error)

    # The REST connection answers GET requests from the recording's `rest` section.
    r1.connect(via="rest", alias="rest", log_stdout=False)
    print("GET /api/v1/system:", r1.get("/api/v1/system", alias="rest"))

    try:
        testbed.devices["R3"].connect(log_stdout=False)
    except ConnectionError as error:
        print("ConnectionError:", error)

    # A mistake in a testbed file or a recording stops the load, naming the file and the place.
    with tempfile.TemporaryDirectory() as folder:
        lab = pathlib.Path(folder, "lab.yaml")
        lab.write_text("devices:\n  R9:\n    os: lumo\n    connections:\n      cli: {recording: R9.yaml}\n")
        for recording in (None, "commands:\n  show version: [1, 2]\n"):
            if recording is not None:
                pathlib.Path(folder, "R9.yaml").write_text(recording)
            try:
                Quarl.init(str(lab))
            except TestbedFileError as error:
                print("TestbedFileError:", str(error).replace(folder, "<folder>"))

if __name__ == "__main__":
    main()
