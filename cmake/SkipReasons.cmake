# SPDX-License-Identifier: ISC
# ctest marks a skipped case "Skipped" and shows none of its output, not even
# with --output-on-failure, so a skip run by hand would say nothing of why.
# kelvaro_skip_reasons() has every ctest run in this build tree end with
# tests/skip_reasons.sh, which prints each skipped case's reason from ctest's
# own log. A GoogleTest case skips with exit status 0: KELVARO_GTEST_SKIP,
# its line for a skipped test, makes ctest report it skipped.
set(KELVARO_GTEST_SKIP "\\[  SKIPPED \\] [A-Za-z]+\\.[A-Za-z]+ \\(")

function(kelvaro_skip_reasons source_dir)
  file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
    "# SPDX-License-Identifier: ISC\n"
    "# Written by cmake/SkipReasons.cmake: after the cases, why each skipped.\n"
    "set(CTEST_CUSTOM_POST_TEST [[sh \"${source_dir}/tests/skip_reasons.sh\" Testing/Temporary]])\n")
endfunction()
