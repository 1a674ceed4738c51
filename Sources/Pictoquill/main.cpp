/*
 * Passes the process arguments to the launcher and returns its exit status as the program's own.
 */
#include "PictoquillLauncher.h"

int main(int argc, char* argv[])
{
    return PictoquillLauncher::main(argc, argv);
}
