"""A card exit cut off by a power failure before each file-system call it makes on the money files:
the disk keeps only what an fsync of a file made durable and the names an fsync of their
directory made durable. Started again on that disk with the vehicle still there, the same
invariants hold as after a process crash. Prints the table of the points tried; any violation
fails."""

from crash_sweep import MARKS, check_every_point
from lanes import reader  # noqa: F401  the card-reader emulator

pytestmark = MARKS


def test_a_power_cut_at_every_money_call_of_a_card_exit_keeps_the_money(
        tmp_path, binary, cloud, display, reader, capsys):  # noqa: F811
    check_every_point(tmp_path, binary, cloud, display, reader, capsys, power_cut=True)
