#include "riganda.hpp"

#ifdef _WIN32
// wmain receives the arguments as Windows holds them (UTF-16), so any file
// name the system accepts can be opened.
int wmain(int argc, wchar_t** argv) { return riganda::run(argc, argv); }
#else
int main(int argc, char** argv) { return riganda::run(argc, argv); }
#endif
