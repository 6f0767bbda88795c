// Where the tests find the sources and the programs they run. The paths
// themselves are in one generated file of the build tree, so that no other
// file's compile line or included text names the checkout and the compiler
// cache serves every clone and worktree.
#pragma once

namespace orvex_test_paths {
extern const char* const source_dir;
// The programs; in a cross build, scripts that run them under the emulator.
extern const char* const binary_dir;
}  // namespace orvex_test_paths

#define ORVEX_SOURCE_DIR (::orvex_test_paths::source_dir)
#define ORVEX_BINARY_DIR (::orvex_test_paths::binary_dir)
