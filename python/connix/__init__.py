"""connix: device connections (stand-in with mock devices that answer from recordings)."""
