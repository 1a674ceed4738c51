#pragma once

#include <QString>

#include <array>
#include <optional>

// What an image is for on its page, in the order of the purpose picker.
class ImagePurpose
{
public:
    enum Case { automatic, informative, functional, chart, decorative };

    constexpr ImagePurpose(Case value) noexcept
        : m_case(value)
    { }

    static constexpr std::array<Case, 5> allCases {automatic, informative, functional, chart, decorative};

    static std::optional<ImagePurpose> fromRawValue(QStringView rawValue);

    constexpr Case value() const noexcept { return m_case; }
    constexpr operator Case() const noexcept { return m_case; }

    QString rawValue() const;
    QString id() const { return rawValue(); }
    QString title() const;
    QString help() const;
    // The guidance sentence both prompts include.
    QString prompt() const;

    friend constexpr bool operator==(ImagePurpose a, ImagePurpose b) noexcept { return a.m_case == b.m_case; }
    friend constexpr bool operator==(ImagePurpose a, Case b) noexcept { return a.m_case == b; }

private:
    Case m_case;
};

// The result of a generation.
struct ImageDescription
{
    QString altText;
    QString explanation;
    bool isDecorative = false;

    // The empty decorative result, given without asking any model.
    static ImageDescription decorative() { return {QString(), QString(), true}; }

    friend bool operator==(const ImageDescription&, const ImageDescription&) = default;
};

// How a model is asked and how its answer is read; shared by the cloud and on-device paths.
struct DescriptionGuidance
{
    ImagePurpose purpose = ImagePurpose::automatic;
    bool includeExplanation = false;

    DescriptionGuidance() = default;
    // Keeps includeExplanation only for the chart purpose.
    DescriptionGuidance(ImagePurpose purpose, bool includeExplanation);

    // The system prompt.
    QString instructions() const;
    // The user prompt for a page context (possibly empty).
    QString prompt(QStringView context) const;
    // The model's raw answer as a description; throws PictoquillError.
    ImageDescription parse(QStringView answer) const;

    friend bool operator==(const DescriptionGuidance&, const DescriptionGuidance&) = default;
};
