#!/usr/bin/env python3
"""The layer check: every quoted #include of a boot source (C++, assembly
and linker scripts) names a file of the includer's own component or of a component
the includer's component DEPENDS on directly. The graph comes from the
build (the manifest configure writes, see boot_declare in
cmake/BootComponent.cmake); every source and header under boot/ must belong
to exactly one component of it.

usage: check-layers.py MANIFEST BOOT_ROOT
"""
import os
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.M)
CHECKED = ('.cpp', '.h', '.S', '.ld')  # the linker scripts are preprocessed too


def read_manifest(path):
    owner, depends = {}, {}
    name = None
    with open(path) as manifest:
        for line in manifest:
            kind, _, rest = line.rstrip('\n').partition(' ')
            if kind == 'component':
                name = rest
                depends[name] = set()
            elif kind == 'depends':
                depends[name] = set(rest.split())
            elif kind == 'file':
                if rest in owner:
                    sys.exit(f'{rest} belongs to {owner[rest]} and to {name}')
                owner[rest] = name
    return owner, depends


def resolve(root, includer, name):
    """The included file relative to the boot root, or None outside it:
    the includer's own folder first, then the boot root (the include path
    every component has)."""
    for base in (os.path.dirname(includer), ''):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def main():
    manifest, root = sys.argv[1], sys.argv[2]
    owner, depends = read_manifest(manifest)
    problems = []
    for folder, _, names in os.walk(root):
        for file_name in sorted(names):
            if not file_name.endswith(CHECKED):
                continue
            path = os.path.relpath(os.path.join(folder, file_name), root)
            if path not in owner:
                problems.append(f'{path}: in no component (boot/CMakeLists.txt declares them)')
    for path, component in sorted(owner.items()):
        with open(os.path.join(root, path), errors='replace') as source:
            text = source.read()
        for match in INCLUDE.finditer(text):
            target = resolve(root, path, match.group(1))
            if target is None or target not in owner:
                continue
            used = owner[target]
            if used != component and used not in depends[component]:
                line = text.count('\n', 0, match.start()) + 1
                declared = ' '.join(sorted(depends[component])) or 'nothing'
                problems.append(f'{path}:{line}: includes {target} of component {used}, '
                                f'which {component} does not declare (it DEPENDS on {declared})')
    for problem in problems:
        print(problem)
    if problems:
        print(f'{len(problems)} layer violation(s)')
        return 1
    print(f'{len(owner)} files of {len(depends)} components include only what they declare')
    return 0


if __name__ == '__main__':
    sys.exit(main())
