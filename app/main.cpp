/*
 * Creates App before W1's instance, then runs the event loop.
 */
#include "app.h"
#include "w1.h"

int main(int argc, char* argv[])
{
    App app(argc, argv);
    W1::instance();
    return app.exec();
}
