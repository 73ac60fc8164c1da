"""Harness test cases (stand-in): the verification test case and its child template.

A verification learns the feature that its datafile entry's `source` names on the device under test and
compares it with the snapshot that the previous run of the same verification took on that device; the
snapshots live in the test script's `verf`.
"""

from kavex.trialbook import Testcase, test
from quarl.harness.utils import load_class


class Template:
    """The work of a verification on one device: create the feature object and learn it.

    The feature class is called with `device`; its `learn()` returns the snapshot, or fills the object, whose
    public attributes then are the snapshot.
    """

    def __init__(self, feature_class, device):
        self.feature_class = feature_class
        self.device = device

    def learn(self):
        feature = self.feature_class(device=self.device)
        learnt = feature.learn()
        if learnt is not None:
            return learnt
        return {key: value for key, value in vars(feature).items()
                if not key.startswith("_") and key != "device"}


class TestcaseVerificationOps(Testcase):
    """One verification on one device; the loader sets `child` (the template) and `verification` (its name)."""

    child = Template
    verification = None

    @test
    def verify(self, uut, steps):
        entry = self.parent.verifications[self.verification]
        with steps.start("Learn '%s' on %s" % (self.verification, uut.name)):
            snapshot = self.child(load_class(entry, uut), uut).learn()
        key = "%s.%s" % (self.verification, uut.name)
        previous = self.parent.verf.get(key)
        self.parent.verf[key] = snapshot
        if previous is None:
            self.passed("first snapshot of '%s' on %s" % (self.verification, uut.name))
        if previous != snapshot:
            self.failed("'%s' on %s differs from its previous snapshot" % (self.verification, uut.name))
        self.passed("'%s' on %s is as before" % (self.verification, uut.name))
