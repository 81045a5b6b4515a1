"""What the reference runtime refuses or never reuses, seen through the module."""

import math

import pytest

import veltopy
import veltopy_reference


def test_node_handles_of_a_closed_project_address_nothing_in_the_next(connect, small_project):
    first = connect(small_project)
    first.walk_model(0)
    old = first.get_identifier_info("Data").me_handle
    assert veltopy_reference.node_handle("Data") == old
    del first
    api = connect(small_project)
    new = veltopy_reference.node_handle("Data")
    assert new != old
    api.walk_model(new)
    assert api.get_identifier_info("Rate").me_type == 10
    with pytest.raises(RuntimeError, match=r"^Error code: 202, message: the model-editor node "
                                           r"handle \d+ is unknown or deleted$"):
        api.walk_model(old)


@pytest.mark.parametrize("options", [{"update": True}, {}])
@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_values_are_refused_and_the_stored_ones_kept(api, bad, options):
    tuples = [veltopy.int_vector([city]) for city in (1, 2)]
    before = [api.get_value("Rate", t) for t in tuples]
    with pytest.raises(RuntimeError, match=r"^Error code: 125, message: the value (nan|inf|-inf) "
                                           r"is not a finite number for Rate$"):
        api.add_value("Rate", tuples[0], bad, options)
    assert [api.get_value("Rate", t) for t in tuples] == before
