#pragma once

// Sample pictures for the image benchmarks, made with libvips.

#include <vips/vips8>

namespace bench {

// Photo-like content: smooth light, texture and sensor noise, so that decoders and encoders work
// as on a real photo.
inline vips::VImage photo(int width, int height, unsigned seed)
{
    using vips::VImage;
    const VImage xy = VImage::xyz(width, height);
    const VImage light = xy[0] * (160.0 / width) + xy[1] * (60.0 / height) + 20;
    const VImage texture = ((xy[0] * 0.013).sin() * (xy[1] * 0.021).cos()) * 30;
    VImage channels[3];
    for (int band = 0; band < 3; ++band) {
        const VImage noise = VImage::gaussnoise(
            width, height, VImage::option()->set("sigma", 6.0)->set("mean", 0.0)->set("seed", int(seed) + band));
        channels[band] = light + texture * (band + 1) * 0.5 + noise;
    }
    return channels[0]
        .bandjoin(channels[1])
        .bandjoin(channels[2])
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

} // namespace bench
