"""Per-device implementations of the SDK's services (stand-in).

Read through an abstraction lookup (`Lookup.from_device(device, packages={"sdk": sdk}).sdk.libs.
abstracted_libs`), a module here may have OS-specific variants in sub-packages named after the OS; the
generic modules serve every device of the mock testbeds.
"""
