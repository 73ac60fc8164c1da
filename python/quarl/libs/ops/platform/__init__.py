"""The platform feature: software version, hardware and image of a device (lumo only so far)."""
