// The Windows smoke test's checks. Each file registers a group with TAVIK_SMOKE_GROUP; the main
// runs every group in the order of registration and counts the checks.
#pragma once

namespace tavik::smoke {

void Check(bool ok, const char* what);

struct Group {
    Group(const char* name, void (*run)());
};

} // namespace tavik::smoke

#define TAVIK_SMOKE_CONCAT2(a, b) a##b
#define TAVIK_SMOKE_CONCAT(a, b) TAVIK_SMOKE_CONCAT2(a, b)
#define TAVIK_SMOKE_GROUP(name, function)                                                          \
    static ::tavik::smoke::Group TAVIK_SMOKE_CONCAT(smokeGroup, __LINE__)(name, function)
