"""The handle pool's limits and the drain functions of both pools."""

import pytest

import _torvane


pytestmark = pytest.mark.usefixtures("default_configuration")


def config_limits():
    config = _torvane.get_config()
    return config["handle_pool_max_per_key"], config["handle_pool_max_total"]


@pytest.mark.parametrize("pair", [(1, 1), (5, 5), (64, 2048), (2**31, 2**31), (1, 2**31)])
def test_accepted_limits_reach_the_pool_and_the_configuration(pair):
    assert _torvane.set_handle_pool_limits(*pair) is None
    assert _torvane.get_handle_pool_limits() == pair
    assert config_limits() == pair


@pytest.mark.parametrize("pair, message", [
    ((0, 10), "handle pool limits must be > 0"),
    ((10, 0), "handle pool limits must be > 0"),
    ((0, 2**32 - 1), "handle pool limits must be > 0"),  # zero is tested first
    ((2**31 + 1, 5), "handle pool limits are too large"),
    ((5, 2**31 + 1), "handle pool limits are too large"),
    # More per key than in total: refused before anything is stored anywhere.
    ((100, 50), "Invalid configuration"),
    ((2**31, 1), "Invalid configuration"),
])
def test_refused_limits_change_nothing(pair, message):
    _torvane.set_handle_pool_limits(7, 9)
    with pytest.raises(ValueError) as raised:
        _torvane.set_handle_pool_limits(*pair)
    assert str(raised.value) == message
    assert _torvane.get_handle_pool_limits() == (7, 9)
    assert config_limits() == (7, 9)


def test_limits_are_a_tuple_of_ints():
    limits = _torvane.get_handle_pool_limits()
    assert type(limits) is tuple and limits == (64, 2048)


@pytest.mark.parametrize("drain", [_torvane.drain_handle_pool, _torvane.drain_buffer_pool])
def test_drains_return_none_and_leave_the_configuration(drain):
    _torvane.set_handle_pool_limits(3, 4)
    before = (_torvane.get_config(), _torvane.get_handle_pool_limits())
    assert drain() is None
    assert drain() is None
    assert (_torvane.get_config(), _torvane.get_handle_pool_limits()) == before


def test_buffer_pool_cap_follows_configure_and_refuses_zero():
    _torvane.configure({"buffer_pool_max": 1})
    assert _torvane.get_config()["buffer_pool_max"] == 1
    with pytest.raises(ValueError, match="^Invalid configuration$"):
        _torvane.configure({"buffer_pool_max": 0})
    assert _torvane.get_config()["buffer_pool_max"] == 1
