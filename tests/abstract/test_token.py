import inspect
import pickle
import subprocess
import sys
import types

import pytest

from quarl.abstract.token import AbstractToken, TokenChain


def token_package(name, token=None):
    """A module standing for a token package; `token` None declares no token at all."""
    module = types.ModuleType(name)
    if token is not None:
        setattr(module, "__abstract_token", token)
    return module


@pytest.mark.parametrize("modulename, name", [
    ("a.b.c", "c"),
    ("lumo", "lumo"),
    ("pkg.", ""),
])
def test_token_name_is_the_last_dotted_part(modulename, name):
    token = AbstractToken(modulename=modulename)
    assert (token.name, token.modulename) == (name, modulename)


def test_token_module_is_read_from_loaded_modules_at_each_read(monkeypatch):
    token = AbstractToken("quarl_test_token_pkg")
    with pytest.raises(KeyError, match="quarl_test_token_pkg"):
        token.module
    module = types.ModuleType("quarl_test_token_pkg")
    monkeypatch.setitem(sys.modules, "quarl_test_token_pkg", module)
    assert token.module is module
    assert "module" not in vars(token)


def test_token_needs_text_and_compares_by_identity():
    with pytest.raises(AttributeError):
        AbstractToken(sys)
    assert AbstractToken("a") != AbstractToken("a")
    assert len({AbstractToken("a"), AbstractToken("a")}) == 2


def test_chain_construction_shares_a_non_empty_list_only():
    mine = [AbstractToken("a")]
    assert TokenChain(mine)._chain is mine
    empty = []
    assert TokenChain(empty)._chain is not empty
    assert TokenChain()._chain == [] and TokenChain(None)._chain == []
    assert TokenChain(0)._chain == []


def test_nested_track_pushes_and_pops_tokens():
    chain = TokenChain()
    a = token_package("pkg_a", AbstractToken("lib.a"))
    b = token_package("pkg_b", AbstractToken("lib.a.b"))
    with chain.track(a) as bound:
        assert bound is chain
        with chain.track(b):
            assert chain.to_tuple() == ("a", "b")
            assert list(chain) == [getattr(a, "__abstract_token"), getattr(b, "__abstract_token")]
        assert chain.to_tuple() == ("a",)
    assert chain._chain == []


@pytest.mark.parametrize("module", [
    token_package("plain"),
    token_package("none_token", None),
    types.SimpleNamespace(__abstract_token=None),
])
def test_track_without_token_pushes_nothing(module):
    chain = TokenChain([AbstractToken("x")])
    with chain.track(module=module):
        assert chain.to_tuple() == ("x",)
    assert chain.to_tuple() == ("x",)


def test_track_pushes_any_value_that_is_not_none():
    chain = TokenChain()
    with chain.track(types.SimpleNamespace(__abstract_token=0)):
        assert chain._chain == [0]
    assert chain._chain == []


def test_exception_in_block_propagates_and_leaves_the_token_behind():
    chain = TokenChain()
    outer = token_package("outer", AbstractToken("o"))
    inner = token_package("inner", AbstractToken("i"))
    error = ValueError("boom")
    with chain.track(outer):
        with pytest.raises(ValueError) as caught:
            with chain.track(inner):
                raise error
        assert caught.value is error
        assert chain.to_tuple() == ("o", "i")
    # The enclosing block's normal exit removes the last token: the one left behind.
    assert chain.to_tuple() == ("o",)


def test_track_early_exit_pops_and_emptied_chain_fails():
    chain = TokenChain()
    module = token_package("m", AbstractToken("m"))

    def leave_early():
        with chain.track(module):
            return "left"

    assert leave_early() == "left" and chain._chain == []
    with pytest.raises(IndexError):
        with chain.track(module):
            chain._chain.clear()


def test_track_reads_the_token_when_the_block_is_entered():
    def unreadable(self):
        raise RuntimeError("unreadable")

    # Set by name: a class body would mangle the double-underscore name.
    exploding = type("Exploding", (), {"__abstract_token": property(unreadable)})()
    chain = TokenChain()
    manager = chain.track(exploding)  # nothing is read yet
    with pytest.raises(RuntimeError, match="unreadable"):
        with manager:
            pass  # pragma: no cover
    assert chain._chain == []


def test_contains_by_token_then_by_name():
    a = AbstractToken("p.a")
    chain = TokenChain([a])
    assert a in chain and "a" in chain
    assert AbstractToken("p.a") not in chain
    assert "p.a" not in chain
    assert (1 in TokenChain([types.SimpleNamespace(name=1)])) is True
    with pytest.raises(AttributeError):
        "x" in TokenChain([object()])


@pytest.mark.parametrize("names, text", [
    ([], "()"),
    (["a"], "('a',)"),
    (["a", "b"], "('a', 'b')"),
])
def test_text_form_is_the_tuple_of_names(names, text):
    chain = TokenChain([AbstractToken("x." + n) for n in names])
    assert str(chain) == repr(chain) == text


def test_chain_has_no_length_and_is_true_when_empty():
    chain = TokenChain()
    assert bool(chain) is True
    with pytest.raises(TypeError):
        len(chain)


def test_copy_keeps_the_class_and_shares_tokens_not_the_list():
    class MyChain(TokenChain):
        pass

    token = AbstractToken("a")
    chain = MyChain([token])
    copied = chain.copy()
    assert type(copied) is MyChain
    assert copied._chain == chain._chain and copied._chain is not chain._chain
    assert copied._chain[0] is token
    copied._chain.append(AbstractToken("b"))
    assert chain.to_tuple() == ("a",)


def test_methods_behave_like_python_functions():
    assert str(inspect.signature(TokenChain.track)) == "(self, module)"
    assert str(inspect.signature(TokenChain)) == "(chain=None)"
    assert str(inspect.signature(AbstractToken)) == "(modulename)"
    assert TokenChain.track.__qualname__ == "TokenChain.track"
    assert pickle.loads(pickle.dumps(TokenChain.track)) is TokenChain.track
    with pytest.raises(TypeError):
        TokenChain().track()
    with pytest.raises(TypeError):
        AbstractToken("a", modulename="b")


def test_importing_creates_only_the_two_classes():
    code = ("import quarl.abstract.token as t; "
            "print(sorted(n for n in vars(t) if not n.startswith('__')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["['AbstractToken',", "'TokenChain']"]
