// The engine program: a host for one Tavrin function.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "vrk_eng: the language engine is not built yet\n");
    return 1;
}
