#!/usr/bin/python3
"""Reference of the focus lens conversions, in single precision.

    lens_reference.py CALIBRATION_INI FOCAL_CODE MIN MAX

Prints "d <distance> <ok> <steps>" for every distance from MIN to MAX and
"s <steps> <ok> <distance>" for every step from 0 to 190.
"""
import configparser
import math
import struct
import sys


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def image(focal, x):
    return f32(f32(focal * x) / f32(x - focal))


def load(path):
    parser = configparser.ConfigParser()
    parser.read(path)
    table = {}
    for row in range(190):
        section = str(row)
        if not parser.has_section(section):
            break
        try:
            distance = int(parser[section]["distance"])
            steps = int(parser[section]["steps"])
        except (KeyError, ValueError):
            break
        if distance < 0 or steps < 0:
            break
        table[distance] = min(steps, 190)
    return sorted(table.items())


def to_steps(table, focal, low, high, distance):
    distance = min(max(distance, low), high)
    key = distance * 100
    keys = [x for x, _ in table]
    if key in keys:
        return True, dict(table)[key]
    if key > keys[-1]:
        return True, table[-1][1]
    if key < keys[0]:
        return True, table[0][1]
    index = next(i for i, x in enumerate(keys) if x > key)
    (x1, s1), (x2, s2) = table[index - 1], table[index]
    img1, img2 = image(focal, f32(x1)), image(focal, f32(x2))
    if s1 - s2 <= 0:
        return False, 0
    slope = f32(f32(img1 - img2) / f32(s1 - s2))
    target = f32(key)
    for i in range(s1 - s2):
        a = image(focal, f32(img1 - f32(slope * i)))
        b = image(focal, f32(img1 - f32(slope * (i + 1))))
        if a <= target <= b:
            return True, s1 - i - 1 if abs(f32(target - a)) > abs(f32(target - b)) else s1 - i
    return False, 0


def to_distance(table, focal, low, high, steps):
    clamp = lambda d: min(max(d, low), high)
    if steps < table[-1][1]:
        return True, clamp(table[-1][0] // 100)
    if steps > table[0][1]:
        return True, clamp(table[0][0] // 100)
    if steps == table[0][1]:
        if len(table) == 1:
            return True, clamp(table[0][0] // 100)
        (x1, s1), (x2, s2) = table[0], table[1]
    else:
        index = next((i for i, (_, s) in enumerate(table) if s <= steps), None)
        if index is None or index == 0:
            return False, 0
        (x1, s1), (x2, s2) = table[index - 1], table[index]
    img1, img2 = image(focal, f32(x1)), image(focal, f32(x2))
    t = img1
    if s1 != s2:
        t = f32(img1 - f32(f32(f32(s1 - steps) * f32(img1 - img2)) / f32(s1 - s2)))
    rounded = math.floor(f32(image(focal, t) + f32(0.5)))
    return True, clamp(max(rounded, 0) // 100)


def main(path, code, low, high):
    focal = f32(6.98) if int(code) == 2 else f32(11.27)
    low, high = int(low), int(high)
    table = load(path)
    for distance in range(low, high + 1):
        ok, steps = to_steps(table, focal, low, high, distance)
        print("d %d %d %d" % (distance, ok, steps))
    for steps in range(191):
        ok, distance = to_distance(table, focal, low, high, steps)
        print("s %d %d %d" % (steps, ok, distance))


if __name__ == "__main__":
    main(*sys.argv[1:5])
