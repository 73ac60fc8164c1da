"""Testbed topology: testbed, devices, interfaces, links, credentials and the testbed-file loader."""
