"""The interface feature: addresses, states, MTU and counters of a device's interfaces."""
