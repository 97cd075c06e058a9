"""Objects of the module's classes made by `__new__` alone hold nothing: every method, attribute
and function given one raises TypeError saying it was not made by zuveve, never reads memory
that was never written. A half-made `Rng` completed by `__init__` works."""

import inspect

import pytest

import zuveve

NOT_MADE = "was not made by zuveve"
CLASSES = [zuveve.Program, zuveve.Rng, zuveve.Report, zuveve.Observe, zuveve.Gauge, zuveve.Claim,
           zuveve.Stage, zuveve.Pool]
# The value given for each parameter a method takes after `self`.
ARGUMENTS = {"name": "x", "low": 1, "high": 2}


def members(cls):
    """Every public member that reads an object: (name, how it is reached)."""
    out = []
    for name in dir(cls):
        if name.startswith("_"):
            continue
        member = inspect.getattr_static(cls, name)
        if isinstance(member, staticmethod):
            continue
        if isinstance(member, property):
            out.append((name, lambda obj, name=name: getattr(obj, name)))
        else:
            signature = getattr(cls, name).__text_signature__
            params = [p.strip() for p in signature.strip("()").split(",")][1:]
            args = [ARGUMENTS[p] for p in params]
            out.append((name, lambda obj, name=name, args=args: getattr(obj, name)(*args)))
    return out


def subclass(cls):
    return type("Sub" + cls.__name__, (cls,), {})


def half_made(cls):
    return cls.__new__(cls)


def half_made_subclass(cls):
    sub = subclass(cls)
    return sub.__new__(sub)


# Every class × member, on a half-made object of the class and of a Python subclass of it.
CASES = [pytest.param(cls, make, name, reach, id=f"{cls.__name__}.{name}-{kind}")
         for cls in CLASSES
         for kind, make in (("own", half_made), ("sub", half_made_subclass))
         for name, reach in members(cls)]


def test_the_table_covers_every_class():
    classes = {v for v in vars(zuveve).values() if isinstance(v, type) and v.__module__ == "zuveve"}
    assert classes == set(CLASSES)
    # Each class has members to reach (the report rows their fields).
    assert all(len(members(cls)) >= 1 for cls in CLASSES)
    assert len(members(zuveve.Report)) > 15 and len(members(zuveve.Stage)) > 15


@pytest.mark.parametrize("cls, make, name, reach", CASES)
def test_every_member_refuses_a_half_made_object(cls, make, name, reach):
    obj = make(cls)
    with pytest.raises(TypeError) as err:
        reach(obj)
    assert NOT_MADE in str(err.value)
    assert type(obj).__name__ in str(err.value)


@pytest.mark.parametrize("call", [
    pytest.param(lambda p: zuveve.run(p), id="run"),
    pytest.param(lambda p: zuveve.run(program=p), id="run-keyword"),
    pytest.param(lambda p: zuveve.draw(p), id="draw"),
    pytest.param(lambda p: zuveve.draw(p, format="svg"), id="draw-svg"),
])
@pytest.mark.parametrize("make", [half_made, half_made_subclass], ids=["own", "sub"])
def test_the_functions_refuse_a_half_made_program(call, make):
    with pytest.raises(TypeError) as err:
        call(make(zuveve.Program))
    assert NOT_MADE in str(err.value)


def test_a_method_given_another_object_names_the_class():
    with pytest.raises(TypeError) as err:
        zuveve.Program.to_json(5)
    assert str(err.value) == "expected a Program object, not int"
    with pytest.raises(TypeError) as err:
        zuveve.Rng.next_u32(zuveve.Program.__new__(zuveve.Program))
    assert str(err.value) == "expected a Rng object, not Program"


def test_a_half_made_rng_completed_by_init_draws_as_a_made_one():
    half = zuveve.Rng.__new__(zuveve.Rng)
    with pytest.raises(TypeError):
        half.next_u64()
    half.__init__(11)
    made = zuveve.Rng(11)
    assert [half.next_u32() for _ in range(70)] == [made.next_u32() for _ in range(70)]
    assert half.range_u64(3, 9) == made.range_u64(3, 9)
