#!/usr/bin/env python3
"""The build's include rules (cmake/KesModuleIncludes.cmake) on a small tree of modules.

A program sees its own folder and the folders of the libraries it links, directly or through their
PUBLIC links, and nothing else; a target that puts all of src/ on its include path fails the
configuration. The tree is tests/fixtures/module_includes.

Usage: module_includes_test.py <cmake> <generator> <make program> <C++ compiler>
"""

import os
import subprocess
import sys
import tempfile
import unittest

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'fixtures', 'module_includes')
CMAKE = GENERATOR = MAKE_PROGRAM = CXX = None
# The compiler's and CMake's messages are matched as text: the same under any locale.
ENV = dict(os.environ, LC_ALL='C', LANG='C')


def run(args):
    return subprocess.run(args, capture_output=True, text=True, check=False, env=ENV)


def configure(build_dir, *options):
    return run([CMAKE, '-S', FIXTURE, '-B', build_dir, '-G', GENERATOR,
                f'-DCMAKE_MAKE_PROGRAM={MAKE_PROGRAM}', f'-DCMAKE_CXX_COMPILER={CXX}', *options])


def build(build_dir, target=None):
    return run([CMAKE, '--build', build_dir] + (['--target', target] if target else []))


class ModuleIncludes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.build_dir = os.path.join(cls.tmp.name, 'build')
        result = configure(cls.build_dir)
        if result.returncode != 0:
            raise AssertionError(result.stdout + result.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_allowed_includes_build(self):
        # Its own folder, a linked library's folder, and base through store's PUBLIC link; each
        # source of a fault target below builds here under the link that allows it.
        result = build(self.build_dir)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for program in ('tool_store', 'tool_cache', 'tool_base_via_store'):
            with self.subTest(program=program):
                ran = run([os.path.join(self.build_dir, 'src', 'tool', program)])
                self.assertEqual(ran.returncode, 0)

    def test_include_without_its_link_does_not_compile(self):
        cases = {
            # Links store only, includes cache.
            'tool_unlinked_fault': ('uses_cache.cpp', 'cache/cache.h'),
            # Links cache, which links base PRIVATE: base's headers stay cache's own.
            'tool_base_via_cache_fault': ('uses_base.cpp', 'base/base.h'),
        }
        for target, (source, header) in cases.items():
            with self.subTest(target=target):
                result = build(self.build_dir, target)
                output = result.stdout + result.stderr
                self.assertNotEqual(result.returncode, 0, output)
                self.assertIn(f'{source}:1:10: fatal error: {header}: No such file or directory',
                              output)

    def test_reconfigure_keeps_the_staged_folders(self):
        # A second configuration of the same build folder (as ninja runs on a changed list) finds
        # the links it made and builds as before.
        self.assertEqual(configure(self.build_dir).returncode, 0)
        link = os.path.join(self.build_dir, 'module_include', 'cache', 'cache')
        self.assertEqual(os.readlink(link), os.path.join(FIXTURE, 'src', 'cache'))
        result = build(self.build_dir, 'tool_cache')
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_stale_link_is_replaced(self):
        with tempfile.TemporaryDirectory() as tmp:
            build_dir = os.path.join(tmp, 'build')
            stage = os.path.join(build_dir, 'module_include', 'base')
            os.makedirs(stage)
            os.symlink(os.path.join(tmp, 'elsewhere'), os.path.join(stage, 'base'))
            result = configure(build_dir)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(os.readlink(os.path.join(stage, 'base')),
                             os.path.join(FIXTURE, 'src', 'base'))

    def test_all_of_src_on_an_include_path_fails_the_configuration(self):
        with tempfile.TemporaryDirectory() as tmp:
            result = configure(os.path.join(tmp, 'build'), '-DFIXTURE_WIDE_INCLUDE=ON')
            self.assertNotEqual(result.returncode, 0)
            self.assertIn('kes_store puts all of src/ on its include path', result.stderr)


if __name__ == '__main__':
    CMAKE, GENERATOR, MAKE_PROGRAM, CXX = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main()
