// The one translation unit of the target that makes the test programs' shared precompiled
// header; it has nothing to test.
