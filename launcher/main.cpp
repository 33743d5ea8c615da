// The executable does one thing: hand over to the library's start function.
#include "app/run.hpp"

int main(int argc, char** argv) { return pmf::app::run(argc, argv); }
