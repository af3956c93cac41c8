#!/usr/bin/env python3
"""The layer check on two small trees: one that keeps its layers, one with every kind of fault.

Usage: layers_test.py <path of scripts/check_layers.py>
"""

import os
import subprocess
import sys
import tempfile
import unittest

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fixtures', 'layers')
CHECKER = None


def run_checker(tree, known='known.txt', table='layers.txt'):
    root = os.path.join(FIXTURES, tree)
    return subprocess.run(
        [sys.executable, CHECKER, '--src', os.path.join(root, 'src'), '--table',
         os.path.join(root, table), '--links', os.path.join(root, 'links.txt'), '--known',
         os.path.join(root, known)],
        capture_output=True, text=True, check=False)


class LayerCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        # Includes and links only downwards or within a layer, a file entry on a higher layer than
        # its folder (mid/tool_main), one listed upward include and $<LINK_ONLY:...> links.
        result = run_checker('clean')
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_faulty_tree_names_every_fault(self):
        result = run_checker('faulty')
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            'folder src/stray is on no layer',
            'src/mid/climb.cpp includes "../low/store.h", a path out of its folder',
            'upward edge: include low -> high: src/low/store.h includes "high/window.h" (low -> high)',
            'upward edge: include low -> mid: src/low/store.cpp includes "mid/model.h" (low -> mid)',
            'upward edge: link kes_low -> kes_high: low -> high',
            'known violation no longer exists (remove it from the list): include high -> low',
            'link cycle: kes_high kes_low kes_mid kes_mid_extra',
        ])

    def test_listed_edges_are_accepted_and_others_not(self):
        # Without the list, the upward edges the faulty tree's list accepts are reported too.
        result = run_checker('faulty', known='absent.txt')
        self.assertEqual(result.returncode, 1)
        self.assertIn('upward edge: include mid -> high: src/mid/model.cpp includes '
                      '"high/window.h" (mid -> high)', result.stdout.splitlines())
        self.assertIn('upward edge: link kes_mid -> kes_high: mid -> high',
                      result.stdout.splitlines())

    def test_listed_cycle_is_accepted_only_as_a_whole(self):
        root = os.path.join(FIXTURES, 'faulty')
        with open(os.path.join(root, 'known.txt'), encoding='utf-8') as f:
            listed = f.read()
        cases = {
            'kes_mid kes_high kes_mid_extra kes_low': [],
            'kes_mid kes_mid_extra': [
                'known violation no longer exists (remove it from the list): '
                'cycle kes_mid kes_mid_extra',
                'link cycle: kes_high kes_low kes_mid kes_mid_extra'],
        }
        for members, expected in cases.items():
            with self.subTest(members=members), tempfile.TemporaryDirectory() as tmp:
                known = os.path.join(tmp, 'known.txt')
                with open(known, 'w', encoding='utf-8') as f:
                    f.write(listed + f'cycle {members}\n')
                result = run_checker('faulty', known=known)
                reported = [line for line in result.stdout.splitlines() if 'cycle' in line]
                self.assertEqual(reported, expected)

    def test_malformed_tables_are_refused(self):
        cases = {
            'layers.txt': 'low: low\nlow: mid\n',
            'known.txt': 'include low high\n',
        }
        for name, text in cases.items():
            with self.subTest(name=name), tempfile.TemporaryDirectory() as tmp:
                root = os.path.join(FIXTURES, 'clean')
                files = {'layers.txt': os.path.join(root, 'layers.txt'),
                         'known.txt': os.path.join(root, 'known.txt')}
                files[name] = os.path.join(tmp, name)
                with open(files[name], 'w', encoding='utf-8') as f:
                    f.write(text)
                result = subprocess.run(
                    [sys.executable, CHECKER, '--src', os.path.join(root, 'src'), '--table',
                     files['layers.txt'], '--links', os.path.join(root, 'links.txt'), '--known',
                     files['known.txt']],
                    capture_output=True, text=True, check=False)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn(name, result.stderr)


if __name__ == '__main__':
    CHECKER = sys.argv.pop(1)
    unittest.main()
