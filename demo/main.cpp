// demo/main.cpp — the program's entry; its arguments are ignored.
#include "driver.h"

int main() { return RunDemo(); }
