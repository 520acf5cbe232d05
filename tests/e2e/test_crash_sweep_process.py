"""A card exit killed at every file-system call it makes on the money files (strace injects
SIGKILL at the Nth call of each kind) and started again on the disk as the process left it, the
vehicle still there: the card charged at most once, one settlement row per charge, the exit
reported or kept for delivery, nothing attributed to another visit. Prints the table of the
points tried; any violation fails."""

from crash_sweep import MARKS, check_every_point
from lanes import reader  # noqa: F401  the card-reader emulator

pytestmark = MARKS


def test_a_process_crash_at_every_money_call_of_a_card_exit_keeps_the_money(
        tmp_path, binary, cloud, display, reader, capsys):  # noqa: F811
    check_every_point(tmp_path, binary, cloud, display, reader, capsys, power_cut=False)
