#include "session/serve.h"
#include "entry/entry.h"

int main(int argc, char** argv) { return varnok::helperMain(argc, argv, varnok::serve); }
