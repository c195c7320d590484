#pragma once
// The drawn scenes' colours: channels as doubles, mixed along a line.

struct Colour {
    double r, g, b;
};

inline Colour mix(Colour a, Colour b, double t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
