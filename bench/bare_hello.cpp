// The yardstick for panelshow's start-up: a bare C++ program that prints one line with iostream.

#include <iostream>

int main()
{
    std::cout << "hello" << std::endl;
}
