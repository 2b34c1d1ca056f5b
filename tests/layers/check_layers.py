#!/usr/bin/env python3
"""Fails when a source file includes a header, or a CMake target links a library, of a
layer above it or beside it, and when units include each other in a cycle (a unit is a
header and its source file: x.h and x.cc). A module's C interface (<module>_module.h)
is the boundary every part of the module includes, not a unit of its code.

The layers, lowest first: base, platform (its top folder: what every facility shares),
the facilities platform/<facility>, the commands commands/<command>, the frame. A file
may include its own layer and the layers below it; a facility does not include another
facility, nor a command another command.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer(path):
    parts = pathlib.PurePosixPath(path).parts
    if parts[0] in ('platform', 'commands') and len(parts) > 2:
        return parts[0] + '/' + parts[1]
    return parts[0]


def allowed(source, target):
    if source == target or target == 'base':
        return True
    rank = {'base': 0, 'platform': 1, 'frame': 4}
    def level(l):
        return rank.get(l, 2 if l.startswith('platform/') else 3)
    return level(target) < level(source)


TARGET = re.compile(r'^\s*(?:add_library|add_executable|korvane_module)\(\s*([\w-]+)', re.M)
LINK = re.compile(r'^\s*target_link_libraries\(\s*([\w-]+)([^)]*)\)', re.M)


def link_errors(src):
    """Each target's layer is the folder of the CMakeLists.txt that defines it."""
    lists = sorted(src.rglob('CMakeLists.txt'))
    layers = {}
    for cmake in lists:
        folder = cmake.parent.relative_to(src).as_posix()
        for target in TARGET.findall(cmake.read_text()):
            layers[target] = layer(folder + '/x') if folder != '.' else 'frame'
    wrong = []
    for cmake in lists:
        for target, libraries in LINK.findall(cmake.read_text()):
            for library in libraries.split():
                if target in layers and library in layers and not allowed(layers[target], layers[library]):
                    wrong.append(f'{cmake.relative_to(src)}: {target} links {library} '
                                 f'({layers[target]} -> {layers[library]})')
    return wrong


def module_interface(unit):
    parts = unit.split('/')
    return len(parts) == 4 and parts[0] == 'platform' and parts[3].endswith('_module')


def cycle_errors(edges):
    """Every cycle among the units, as strongly connected components of more than one."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(unit):
        index[unit] = low[unit] = len(index)
        stack.append(unit)
        on_stack.add(unit)
        for other in sorted(edges.get(unit, ())):
            if other not in index:
                visit(other)
                low[unit] = min(low[unit], low[other])
            elif other in on_stack:
                low[unit] = min(low[unit], index[other])
        if low[unit] == index[unit]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == unit:
                    break
            if len(component) > 1:
                found.append('include cycle: ' + ' <-> '.join(sorted(component)))

    for unit in sorted(edges):
        if unit not in index:
            visit(unit)
    return found


def main(root):
    src = pathlib.Path(root)
    wrong = link_errors(src)
    edges = {}
    for file in sorted(src.rglob('*')):
        if file.suffix not in ('.h', '.cc', '.c'):
            continue
        relative = file.relative_to(src).as_posix()
        for included in INCLUDE.findall(file.read_text(errors='replace')):
            if not (src / included).exists():
                # A header beside the file (third-party or generated) is not a layer's.
                continue
            if not allowed(layer(relative), layer(included)):
                wrong.append(f'{relative}: includes "{included}" ({layer(relative)} -> {layer(included)})')
            unit, other = relative.rsplit('.', 1)[0], included.rsplit('.', 1)[0]
            if unit != other and not module_interface(other):
                edges.setdefault(unit, set()).add(other)
    wrong += cycle_errors(edges)
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
