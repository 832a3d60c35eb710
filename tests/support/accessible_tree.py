#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What a screen reader finds of a running program, through AT-SPI.

    accessible_tree.py APPLICATION             prints its accessible tree
    accessible_tree.py APPLICATION --do BUTTON  does BUTTON's "click" action

The tree has one object a line, indented by depth: its role, its name and
the names of its actions. The application is looked for until it shows up
on the accessibility bus, for at most --wait seconds.
"""
import argparse
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The action's name has a newer accessor in C, which this binding does not
# expose under any other name.
warnings.filterwarnings("ignore", category=DeprecationWarning)


def application(name, wait):
    deadline = time.monotonic() + wait
    while True:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            # An application that has not drawn its window yet has no frame.
            if child is not None and child.get_name() == name and child.get_child_count() > 0:
                return child
        if time.monotonic() > deadline:
            sys.exit(f"no application {name!r} on the accessibility bus")
        time.sleep(0.05)


# A push button's role is PUSH_BUTTON, "push button", on Debian 12's
# at-spi2-core, and BUTTON, "button", on 13's: the same role, one name here.
PUSH_BUTTON = getattr(Atspi.Role, "PUSH_BUTTON", None) or Atspi.Role.BUTTON


def role(accessible):
    if accessible.get_role() == PUSH_BUTTON:
        return "push button"
    return accessible.get_role().value_nick.replace("-", " ")


def actions(accessible):
    if "Action" not in accessible.get_interfaces():
        return []
    count = Atspi.Action.get_n_actions(accessible)
    return [Atspi.Action.get_action_name(accessible, i) for i in range(count)]


def describe(accessible, depth, lines):
    line = f'{"  " * depth}{role(accessible)} "{accessible.get_name()}"'
    names = actions(accessible)
    if names:
        line += " actions " + " ".join(names)
    lines.append(line)
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        if child is not None:
            describe(child, depth + 1, lines)


def find_button(accessible, name):
    if accessible.get_role() == PUSH_BUTTON and accessible.get_name() == name:
        return accessible
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        found = find_button(child, name) if child is not None else None
        if found is not None:
            return found
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("application")
    parser.add_argument("--do", metavar="BUTTON")
    parser.add_argument("--wait", type=float, default=20)
    options = parser.parse_args()

    app = application(options.application, options.wait)
    if options.do is None:
        lines = []
        describe(app, 0, lines)
        print("\n".join(lines))
        return 0
    button = find_button(app, options.do)
    if button is None:
        sys.exit(f"no push button {options.do!r}")
    names = actions(button)
    if "click" not in names:
        sys.exit(f"{options.do!r} has no click action, only {names}")
    return 0 if Atspi.Action.do_action(button, names.index("click")) else 1


if __name__ == "__main__":
    sys.exit(main())
