"""Library services of the SDK: `abstracted_libs`, implementations chosen per device through the
abstraction lookup."""
