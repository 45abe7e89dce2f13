#!/usr/bin/env python3
"""The build-order check on a freshly configured "Unix Makefiles" tree (CMake's
default generator). Such a tree runs one make per target: a target's
build.make holds the rules of the files it makes itself, and a file that
another target makes is there only when that target was ordered before
it. A file made in one folder and used in another therefore needs a
target-level dependency beside the file one; Ninja's single graph never
shows the fault, a Makefiles tree fails with "No rule to make target" or,
in a parallel build, races. Refused:

- a target that needs a file another target makes, without depending on
  that target (directly or through others);
- a file that two targets make when neither depends on the other: in a
  parallel build both run its command at once;
- a rule that needs its own output ("Circular X <- X dependency dropped");
- a file inside the build tree that no target makes and configuring did
  not write.

usage: check-makefile-order.py BUILD_DIR
"""
import glob
import os
import re
import sys

RULE = re.compile(r'^(\S+):(?: (\S+))?$')
TARGET_EDGE = re.compile(r'^(\S+\.dir)/all: (\S+\.dir)/all$')


def read_rules(path, build_dir):
    """The rules of one build.make: {output: set of prerequisites} and the
    outputs that carry a recipe (the rule line just before a tab line)."""
    needs, made = {}, set()
    last = None
    with open(path) as rules:
        for line in rules:
            if line.startswith('\t'):
                if last:
                    made.add(last)
                continue
            last = None
            match = RULE.match(line.rstrip('\n'))
            if not match or match.group(1).startswith('.'):
                continue
            output, prerequisite = match.groups()
            last = output
            needs.setdefault(output, set())
            if prerequisite:
                if prerequisite.startswith(build_dir + '/'):
                    prerequisite = os.path.relpath(prerequisite, build_dir)
                needs[output].add(prerequisite)
    return needs, made


def read_order(build_dir):
    """Each target's direct target-level dependencies, from Makefile2."""
    order = {}
    with open(os.path.join(build_dir, 'CMakeFiles', 'Makefile2')) as makefile:
        for line in makefile:
            match = TARGET_EDGE.match(line.rstrip('\n'))
            if match:
                order.setdefault(match.group(1), set()).add(match.group(2))
    return order


def behind(order, target):
    """Every target that target depends on, directly or through others."""
    seen, todo = set(), [target]
    while todo:
        for dep in order.get(todo.pop(), ()):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def needs_faults(build_dir, name, needs, made, makers, before):
    """What one target needs that it is not ordered behind."""
    own = made | set(needs)
    for output, prerequisites in sorted(needs.items()):
        if output in prerequisites:
            yield f'{name}: {output} needs itself'
        for prerequisite in sorted(prerequisites - own):
            others = makers.get(prerequisite, set())
            if others and not others & before:
                yield (f'{name}: needs {prerequisite}, made by {" or ".join(sorted(others))}, '
                       'without depending on it')
            elif not others and not os.path.isabs(prerequisite) \
                    and not os.path.exists(os.path.join(build_dir, prerequisite)):
                yield f'{name}: needs {prerequisite}, which no target makes'


def shared_faults(makers, befores):
    """Files that two unordered targets make."""
    for output, names in sorted(makers.items()):
        for a in sorted(names):
            for b in sorted(names):
                if a < b and b not in befores[a] and a not in befores[b]:
                    yield f'{output}: made by both {a} and {b}, neither ordered behind the other'


def main(build_dir):
    build_dir = os.path.realpath(build_dir)
    targets = {}
    for path in glob.glob(os.path.join(build_dir, '**', 'build.make'), recursive=True):
        name = os.path.relpath(os.path.dirname(path), build_dir)
        targets[name] = read_rules(path, build_dir)
    if not targets:
        sys.exit(f'{build_dir}: no build.make, not a Makefiles tree')
    order = read_order(build_dir)
    befores = {name: behind(order, name) for name in targets}
    makers = {}
    for name, (_, made) in targets.items():
        for output in made:
            makers.setdefault(output, set()).add(name)

    faults = []
    for name, (needs, made) in sorted(targets.items()):
        faults += needs_faults(build_dir, name, needs, made, makers, befores[name])
    faults += shared_faults(makers, befores)
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(f'{len(faults)} build-order fault(s) in {build_dir}: a file used outside the target '
                 'that makes it needs a target-level dependency on that target '
                 '(add_dependencies, or the target named in DEPENDS)')
    print(f'{len(targets)} targets, no build-order fault')


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
