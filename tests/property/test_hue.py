"""The match recorder with generated patterns and texts: every operation answers as the real module does
(the same result, or an error of the same class).  It replaces the module at import, so the check runs
in a new interpreter."""
import subprocess
import sys
import textwrap

CHECK = textwrap.dedent("""
    import re as real
    import sys
    import quarl.hue
    from hypothesis import given, settings, strategies as st

    hue = sys.modules["re"]
    assert hue is not real
    patterns = st.text(st.sampled_from("ab.*+?()[]|^$\\\\d{}2,-P<>=!"), max_size=10)
    subjects = st.text(st.sampled_from("ab12-\\n "), max_size=8)

    def answers(module, pattern, subject):
        try:
            compiled = module.compile(pattern)
            match = compiled.match(subject)
            return (match and (match.span(), match.groups()), compiled.groups, module.findall(pattern, subject),
                    module.sub(pattern, "-", subject), module.split(pattern, subject), bool(module.search(pattern, subject)))
        except Exception as exc:
            return type(exc)

    @settings(max_examples=300, deadline=None)
    @given(patterns, subjects)
    def check(pattern, subject):
        assert answers(hue, pattern, subject) == answers(real, pattern, subject)

    check()
    print("agreed")
""")


def test_recorded_patterns_answer_as_the_real_module_does():
    run = subprocess.run([sys.executable, "-c", CHECK], capture_output=True, text=True, timeout=300)
    assert run.stdout.strip() == "agreed", run.stderr
