#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <array>
#include <optional>

// One selectable model: the identifier sent to the provider and the label shown.
struct VisionModel
{
    QString id;
    QString name;

    friend bool operator==(const VisionModel&, const VisionModel&) = default;
};

// The four back ends, in the order of the settings window's picker. The raw value is the
// provider's identity wherever it is stored or compared.
class Provider
{
public:
    enum Case { openAI, openRouter, anthropic, localQwen };

    constexpr Provider(Case value) noexcept
        : m_case(value)
    { }

    static constexpr std::array<Case, 4> allCases {openAI, openRouter, anthropic, localQwen};

    // Exactly the four raw values, compared case-sensitively; anything else is no provider.
    static std::optional<Provider> fromRawValue(QStringView rawValue);

    constexpr Case value() const noexcept { return m_case; }
    constexpr operator Case() const noexcept { return m_case; }

    QString rawValue() const;
    QString id() const { return rawValue(); }
    QString name() const;
    QString keyPlaceholder() const;
    bool isLocal() const noexcept { return m_case == localQwen; }
    QString defaultModel() const;

    // The generation endpoint of a cloud provider; none for localQwen.
    std::optional<QUrl> endpoint() const;

    // The page for creating API keys; for localQwen the model's page on the hub.
    QUrl apiKeyURL() const;

    // The built-in list; built afresh on each call for openRouter.
    QList<VisionModel> visionModels() const;

    friend constexpr bool operator==(Provider a, Provider b) noexcept { return a.m_case == b.m_case; }
    friend constexpr bool operator==(Provider a, Case b) noexcept { return a.m_case == b; }

private:
    Case m_case;
};

inline size_t qHash(Provider provider, size_t seed = 0) noexcept
{
    return ::qHash(int(provider.value()), seed);
}
