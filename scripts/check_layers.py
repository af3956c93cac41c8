#!/usr/bin/env python3
"""Checks that the code keeps its layers.

The layer table names the layers from the lowest up; each entry on a layer's line is a folder under
src/ or a path prefix inside one (a file's name without its extension, e.g. `page_load/netcheck_main`),
or `@target` for a library whose layer differs from its folder's. A file belongs to the longest entry
that prefixes it; a target to its `@` entry, else to its folder's entry.

It reports, and fails on:
- a folder under src/ that the table leaves out;
- an include (#include "folder/...") from a file to a file of a higher layer;
- an include whose path climbs out of the including file's folder ("../..."): it would reach a
  module's headers without the link that the build's include paths ask for;
- a link (target_link_libraries between our libraries) from a library to one of a higher layer;
- a cycle of links between our libraries;
- an edge in the list of known violations that no longer exists, so the list can only shrink.
An upward edge or a cycle that the list names is accepted.

Edges are written and listed as
    include <from entry> -> <to entry>
    link <from target> -> <to target>
    cycle <target> <target>...   (the whole group of libraries that link each other in a ring)
"""

import argparse
import os
import re
import sys

INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.inc')
LIBRARY_TYPES = {'STATIC_LIBRARY', 'SHARED_LIBRARY', 'MODULE_LIBRARY', 'OBJECT_LIBRARY',
                 'INTERFACE_LIBRARY'}


class TableError(Exception):
    pass


def read_lines(path):
    """The meaningful lines of a table file: comments (#) and blank lines dropped."""
    with open(path, encoding='utf-8') as f:
        for number, raw in enumerate(f, 1):
            line = raw.split('#', 1)[0].strip()
            if line:
                yield number, line


def read_table(path):
    """Returns (layer names lowest first, {entry: rank}, {target: rank}).

    A layer's line is "<layer>: <entries>"; an indented line carries on the layer above it.
    """
    layers, entries, targets = [], {}, {}
    with open(path, encoding='utf-8') as f:
        raw_lines = f.read().splitlines()
    for number, raw in enumerate(raw_lines, 1):
        line = raw.split('#', 1)[0]
        if not line.strip():
            continue
        if line[0].isspace():
            if not layers:
                raise TableError(f'{path}:{number}: an indented line before any layer')
            items = line.split()
        else:
            name, sep, rest = line.partition(':')
            if not sep:
                raise TableError(f'{path}:{number}: expected "<layer>: <entries>"')
            name = name.strip()
            if name in layers:
                raise TableError(f'{path}:{number}: layer "{name}" appears twice')
            layers.append(name)
            items = rest.split()
        rank = len(layers) - 1
        for item in items:
            table = targets if item.startswith('@') else entries
            key = item.lstrip('@').rstrip('/')
            if key in table:
                raise TableError(f'{path}:{number}: "{item}" is already on a layer')
            table[key] = rank
    return layers, entries, targets


def entry_of(path, entries):
    """The longest table entry that prefixes a path (folder/file name without extension)."""
    parts = path.split('/')
    for n in range(len(parts), 0, -1):
        candidate = '/'.join(parts[:n])
        if candidate in entries:
            return candidate
    return None


def source_files(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(root, name)
                yield os.path.relpath(full, src).replace(os.sep, '/'), full


def strip_suffix(rel):
    return os.path.splitext(rel)[0]


def include_edges(src, entries, problems):
    """{(from entry, to entry): first (file, included path)} over every quoted include."""
    folders = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    for folder in sorted(folders):
        if entry_of(folder, entries) is None:
            problems.append(f'folder src/{folder} is on no layer')
    edges = {}
    for rel, full in source_files(src):
        source_entry = entry_of(strip_suffix(rel), entries)
        if source_entry is None:
            continue  # reported above with its folder
        with open(full, encoding='utf-8', errors='replace') as f:
            text = f.read()
        for included in INCLUDE_RE.findall(text):
            if '..' in included.split('/'):
                problems.append(f'src/{rel} includes "{included}", a path out of its folder')
                continue
            if '/' not in included or included.split('/', 1)[0] not in folders:
                continue  # a file beside it, a generated header of its own, a system header
            target_entry = entry_of(strip_suffix(included), entries)
            if target_entry is None or target_entry == source_entry:
                continue
            edges.setdefault((source_entry, target_entry), (rel, included))
    return edges


def read_links(path):
    """{target: (folder, type, [linked items])} from the file the build wrote."""
    links = {}
    with open(path, encoding='utf-8') as f:
        for raw in f:
            fields = raw.split()
            if len(fields) >= 3:
                links[fields[0]] = (fields[1], fields[2], fields[3:])
    return links


def link_graph(links):
    """{library: sorted libraries it links}, over our libraries only."""
    libraries = {t for t, (_, kind, _) in links.items() if kind in LIBRARY_TYPES}
    return {t: sorted({d for d in links[t][2] if d in libraries and d != t})
            for t in sorted(libraries)}


def target_rank(target, links, entries, targets):
    if target in targets:
        return targets[target]
    folder = links[target][0]
    entry = entry_of(folder, entries) if folder != '.' else None
    return entries[entry] if entry is not None else None


def link_cycles(graph):
    """The strongly connected groups of more than one library (Tarjan), each sorted."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in graph[node]:
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for node in graph:
        if node not in index:
            visit(node)
    return sorted(groups)


def read_known(path):
    known = set()
    if path is None or not os.path.exists(path):
        return known
    for number, line in read_lines(path):
        if line.startswith('cycle '):
            known.add('cycle ' + ' '.join(sorted(line.split()[1:])))
            continue
        match = re.fullmatch(r'(include|link)\s+(\S+)\s*->\s*(\S+)', line)
        if not match:
            raise TableError(
                f'{path}:{number}: expected "include|link <from> -> <to>" or "cycle <targets>"')
        known.add(f'{match[1]} {match[2]} -> {match[3]}')
    return known


def check(src, table_path, links_path, known_path):
    """Returns the list of problems found (empty when the tree keeps its layers)."""
    layers, entries, targets = read_table(table_path)
    known = read_known(known_path)
    problems = []
    upward = {}

    for (a, b), (rel, included) in sorted(include_edges(src, entries, problems).items()):
        if entries[b] > entries[a]:
            upward[f'include {a} -> {b}'] = (
                f'src/{rel} includes "{included}" ({layers[entries[a]]} -> {layers[entries[b]]})')

    links = read_links(links_path)
    graph = link_graph(links)
    for target in sorted(set(targets) - set(links)):
        problems.append(f'@{target} names no target of the build')
    for a, deps in graph.items():
        rank_a = target_rank(a, links, entries, targets)
        if rank_a is None:
            problems.append(f'library {a} (src/{links[a][0]}) is on no layer')
            continue
        for b in deps:
            rank_b = target_rank(b, links, entries, targets)
            if rank_b is not None and rank_b > rank_a:
                upward[f'link {a} -> {b}'] = f'{layers[rank_a]} -> {layers[rank_b]}'

    cycles = {'cycle ' + ' '.join(group) for group in link_cycles(graph)}
    for edge, why in sorted(upward.items()):
        if edge not in known:
            problems.append(f'upward edge: {edge}: {why}')
    for edge in sorted(known - set(upward) - cycles):
        problems.append(f'known violation no longer exists (remove it from the list): {edge}')
    for cycle in sorted(cycles - known):
        problems.append('link cycle: ' + cycle.removeprefix('cycle '))
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--src', required=True, help='the src/ folder of the tree')
    parser.add_argument('--table', required=True, help='the layer table')
    parser.add_argument('--links', required=True, help='the link edges the build wrote')
    parser.add_argument('--known', help='the list of known violations')
    args = parser.parse_args(argv)
    try:
        problems = check(args.src, args.table, args.links, args.known)
    except (TableError, OSError) as error:
        print(f'layers: {error}', file=sys.stderr)
        return 2
    for problem in problems:
        print(problem)
    if problems:
        print(f'layers: {len(problems)} problem(s)', file=sys.stderr)
        return 1
    print('layers: every include and link edge keeps its layer or is a known violation')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
