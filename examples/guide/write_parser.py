"""Run the example parser examples/parsers/show_ip_route.py on R1, and see what its schema refuses.

    python examples/guide/write_parser.py
"""
import pathlib
import sys

from quarl.conf import Quarl
from quarl.schemer.util.exceptions import (InvalidCommandError, SchemaEmptyParserError, SchemaMissingKeyError,
                                           SchemaUnsupportedKeyError)

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(EXAMPLES / "parsers"))

from show_ip_route import ShowIpRoute  # noqa: E402  (the parser module beside this guide's examples)

ROUTES = ("vrf", "default", "address_family", "ipv4", "routes")


def main():
    testbed = Quarl.init(str(EXAMPLES / "testbed.yaml"))
    r1 = testbed.devices["R1"]
    r1.connect(log_stdout=False)

    parser = ShowIpRoute(device=r1)
    routes = parser.parse()
    for prefix, route in routes["vrf"]["default"]["address_family"]["ipv4"]["routes"].items():
        hop = route["next_hop"].get("next_hop_list", {}).get(1, {})
        print(prefix, route["source_protocol_codes"], hop.get("next_hop", "-"), hop.get("updated", "-"))

    # Only the selected key paths, and the parsing of a text given instead of the device's answer.
    selected = parser.parse(selected_keys=[list(ROUTES) + ["10.255.0.2/32", "metric"]])
    print("selected:", selected)
    text = "O        10.9.0.0/16 [110/20] via 10.1.12.2, 00:00:42, GigabitEthernet0/0/0"
    print("from a text:", list(parser.parse(output=text)["vrf"]["default"]["address_family"]["ipv4"]["routes"]))
    print("selected from a text:", parser.parse(output=text, selected_keys=[list(ROUTES) + [".*", "metric"]]))

    # What the schema refuses, and a command the device rejects.
    class Dropped(ShowIpRoute):
        def cli(self, vrf="default", output=None):
            parsed = super().cli(vrf, output)
            del parsed["vrf"]["default"]["address_family"]["ipv4"]["routes"]["10.1.12.0/30"]["active"]
            return parsed

    class Extra(ShowIpRoute):
        def cli(self, vrf="default", output=None):
            parsed = super().cli(vrf, output)
            parsed["vrf"]["default"]["address_family"]["ipv4"]["routes"]["10.1.12.0/30"]["tag"] = 5
            return parsed

    class Mistyped(ShowIpRoute):
        def cli(self, vrf="default", output=None):
            parsed = super().cli(vrf, output)
            parsed["vrf"]["default"]["address_family"]["ipv4"]["routes"]["10.255.0.2/32"]["metric"] = "2"
            return parsed

    attempts = [(ShowIpRoute, {"output": "Gateway of last resort is not set"}), (Dropped, {}), (Extra, {}),
                (Mistyped, {}), (ShowIpRoute, {"vrf": "mgmt"})]
    for parser_class, keywords in attempts:
        try:
            parser_class(device=r1).parse(**keywords)
        except (SchemaEmptyParserError, SchemaMissingKeyError, SchemaUnsupportedKeyError) as error:
            print(f"{parser_class.__name__}: {type(error).__name__}: {error}")
        except InvalidCommandError as error:
            print(f"{parser_class.__name__}: InvalidCommandError, because: {error.__cause__}")
        except Exception as error:
            print(f"{parser_class.__name__}: {error}, because: {error.__cause__}")


if __name__ == "__main__":
    main()
