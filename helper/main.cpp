#include "session/serve.h"
#include "system/entry.h"

int main(int argc, char** argv) { return varnok::helperMain(argc, argv, varnok::serve); }
