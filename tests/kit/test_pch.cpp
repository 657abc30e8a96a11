// The program that the test programs' shared precompiled header is made with
// (tests/CMakeLists.txt); it is never run.
int main() { return 0; }
