// Forced into the fuzz target's own build of the banner code: the issue file it opens is
// one the target writes for every input, in a directory of the target process's own, so
// the system's file is never read and parallel fuzzers do not share one file.
#pragma once

#undef KORVIND_PATH_ISSUE_NET
#define KORVIND_PATH_ISSUE_NET korvind_fuzz_issue_path

extern "C" char korvind_fuzz_issue_path[];
