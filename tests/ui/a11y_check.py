#!/usr/bin/python3
"""What a screen reader finds in the result list on GTK.

Starts the window of a11y_main.cpp (a search of 60 hits), then reads it over
AT-SPI as Orca does: the list is a table with the page's rows and the
columns' headers, Down moves the focused row, Space checks the focused row's
box and its toggle reads checked. Run under its own X server and D-Bus session
(see tests/ui/CMakeLists.txt); keys go through xdotool.
usage: a11y_check.py PROGRAM
"""
import select
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

HEADERS = ["", "Nr.", "Sender", "Sendung", "Titel", "Datum", "Länge", "DL", "Status"]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)
    return ok


def wait_for(pred, what, seconds=10.0):
    """Polls pred until it holds; the wait is bounded and says what it waited for."""
    deadline = time.monotonic() + seconds
    while True:
        while GLib.MainContext.default().iteration(False):
            pass  # lets AT-SPI's events reach their listeners
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            print(f"FAIL gave up after {seconds} s waiting for {what}")
            return value
        time.sleep(0.05)


def app_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def find(node, pred, depth=0):
    if node is None or depth > 30:
        return None
    if pred(node):
        return node
    for i in range(node.get_child_count()):
        hit = find(node.get_child_at_index(i), pred, depth + 1)
        if hit is not None:
            return hit
    return None


def has_state(node, state):
    return node is not None and node.get_state_set().contains(state)


def cell(table, row, col):
    return Atspi.Table.get_accessible_at(table, row, col)


def focused_rows(table, rows):
    """The rows holding the focused cell (the tree view focuses the box's)."""
    return [r for r in range(rows) if any(has_state(cell(table, r, c), Atspi.StateType.FOCUSED) for c in (0, 1))]


def actions(node):
    return [Atspi.Action.get_action_name(node, i) for i in range(Atspi.Action.get_n_actions(node))]


def key(name):
    subprocess.run(["xdotool", "key", name], check=True, timeout=10)


def main():
    program = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, text=True)
    try:
        line = ""
        deadline = time.monotonic() + 30
        while line.strip() != "ready":
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([program.stdout], [], [], left)[0]:
                print("FAIL gave up after 30 s waiting for the window's \"ready\"")
                break
            line = program.stdout.readline()
            if not line:
                break
        if not check(line.strip() == "ready", "the window showed its first page"):
            return
        app = wait_for(lambda: app_of(program.pid), "the program on the accessibility bus")
        if not check(app is not None, "the program is on the accessibility bus"):
            return

        table = wait_for(lambda: find(app, lambda n: n.get_role() == Atspi.Role.TABLE), "a table")
        if not check(table is not None, "the list reads as a table"):
            return
        rows, cols = Atspi.Table.get_n_rows(table), Atspi.Table.get_n_columns(table)
        check(rows == 50, f"the table has the page's 50 rows (it has {rows})")
        headers = [Atspi.Table.get_column_header(table, c) for c in range(cols)]
        headers = [h.get_name() if h is not None else None for h in headers]
        check(headers == HEADERS, f"the columns' headers are {HEADERS} (they are {headers})")
        check(cell(table, 0, 1).get_name() == "1" and cell(table, 12, 1).get_name() == "13",
              "the cells read their texts: the numbers")
        check(cell(table, 0, 3).get_name() == "Rock & Pop – Die Plattenkiste",
              f"an ampersand reads as itself ({cell(table, 0, 3).get_name()!r})")
        # Orca speaks a cell with a toggle action as a check box, checked or not.
        check(all("toggle" in actions(cell(table, r, 0)) for r in (0, 49)), "each row's box can be toggled")
        check(not any(has_state(cell(table, r, 0), Atspi.StateType.CHECKED) for r in range(rows)),
              "no box is checked after the search")
        check(wait_for(lambda: has_state(table, Atspi.StateType.FOCUSED), "the list's focus"),
              "the list has the focus after the search")
        check(focused_rows(table, rows) == [0], f"the first row is focused (focused: {focused_rows(table, rows)})")

        # The frame takes the keys: no window manager gives it the focus, so
        # the pointer stands on it.
        frame = find(app, lambda n: n.get_role() == Atspi.Role.FRAME)
        box_of = Atspi.Component.get_extents(frame, Atspi.CoordType.SCREEN)
        subprocess.run(["xdotool", "mousemove", str(box_of.x + box_of.width // 2), str(box_of.y + 20)],
                       check=True, timeout=10)
        for _ in range(3):
            key("Down")
        moved = wait_for(lambda: focused_rows(table, rows) == [3], "row 4 to be focused")
        check(moved, f"three Downs focus row 4 (focused: {focused_rows(table, rows)})")

        heard = []
        listener = Atspi.EventListener.new(lambda event: heard.append((event.type, event.detail1)))
        listener.register("object:state-changed:checked")
        key("space")
        checked = wait_for(lambda: has_state(cell(table, 3, 0), Atspi.StateType.CHECKED), "row 4's box to read checked")
        check(checked, "Space checks the focused row, and its box reads checked")
        check(wait_for(lambda: ("object:state-changed:checked", 1) in heard, "the news of the checked box"),
              f"a screen reader hears the box change (heard {heard})")
        check(not any(has_state(cell(table, r, 0), Atspi.StateType.CHECKED) for r in range(rows) if r != 3),
              "no other row reads checked")
        check(focused_rows(table, rows) == [3], "Space leaves the focus where it was")
        count = wait_for(lambda: find(app, lambda n: n.get_name() == "1 ausgewählt"), "the selection count")
        check(count is not None, "the header reads \"1 ausgewählt\"")

        key("space")
        unchecked = wait_for(lambda: not has_state(cell(table, 3, 0), Atspi.StateType.CHECKED),
                             "row 4's box to read unchecked")
        check(unchecked, "Space again unchecks it, and it reads so")

        check(cell(table, 3, 8).get_name() == "", "row 4's status is empty before")  # and its cell is known
        key("Return")
        status = wait_for(lambda: cell(table, 3, 8).get_name() == "Wird gespielt", "row 4's status")
        check(status, f"Enter opens the row and its status reads \"Wird gespielt\" ({cell(table, 3, 8).get_name()!r})")
        check(focused_rows(table, rows) == [3], "Enter leaves the focus where it was")
    finally:
        program.terminate()
        try:
            program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            program.kill()


if __name__ == "__main__":
    main()
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
