"""The controller's intent paths: interfaces, and their OSPF and IS-IS settings, of the managed devices.

Each path answers {"response": [record, ...]}, one record per interface of a managed device; the parsers
file the records by device and interface.
"""

from quarl.schemer import Schemer
from quarl.schemer.util.schemaengine import Any, Optional


def _by_device(records, fields):
    """{device: {interface: {field: value}}} from the records of a response."""
    result = {}
    for record in records:
        entry = result.setdefault(record["device"], {}).setdefault(record["interface"], {})
        for field in fields:
            if field in record:
                entry[field] = record[field]
    return result


def _body(response, path):
    """The JSON body of the answer to GET `path`.  An answer whose HTTP status says the request failed, or
    whose body is not JSON, raises an error that says so (an error body is no output of the path)."""
    status = getattr(response, "status_code", None)
    if isinstance(status, int) and status >= 400:
        raise RuntimeError("GET %s answered HTTP status %d" % (path, status))
    try:
        return response.json()
    except ValueError as error:
        raise ValueError("the body is not JSON: %s" % error) from error


class _IntentParser(Schemer):
    fields = ()

    def rest(self, output=None):
        if output is None:
            output = _body(self.device.get(self.cli_command), self.cli_command)
        devices = _by_device(output.get("response") or [], self.fields)
        return {"device": devices} if devices else {}


class InterfaceIntentSchema(_IntentParser):
    schema = {
        "device": {
            Any(): {
                Any(): {
                    "status": str,
                    Optional("ipv4"): str,
                    Optional("mtu"): int,
                    Optional("description"): str,
                }
            }
        }
    }


class InterfaceIntent(InterfaceIntentSchema):
    """Parser for /vant/intent/api/v1/interface."""

    cli_command = "/vant/intent/api/v1/interface"
    fields = ("status", "ipv4", "mtu", "description")


class OspfIntentSchema(_IntentParser):
    schema = {"device": {Any(): {Any(): {"area": str, "cost": int, Optional("network_type"): str}}}}


class OspfIntent(OspfIntentSchema):
    """Parser for /vant/intent/api/v1/interface/ospf."""

    cli_command = "/vant/intent/api/v1/interface/ospf"
    fields = ("area", "cost", "network_type")


class IsisIntentSchema(_IntentParser):
    schema = {"device": {Any(): {Any(): {"level": str, "metric": int}}}}


class IsisIntent(IsisIntentSchema):
    """Parser for /vant/intent/api/v1/interface/isis."""

    cli_command = "/vant/intent/api/v1/interface/isis"
    fields = ("level", "metric")
