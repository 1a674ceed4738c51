/*
 * Builds a collapsible panel that mirrors the model's image purpose and lets the user change it.
 * The widgets pass user actions to AppModel (setPurpose, generate, setIncludeExplanation) or emit
 * useEmptyAltTextRequested, rather than updating one another. The display comes back through
 * refresh, which reads purpose, includeExplanation, image and busy from the model on any of four
 * model signals and once at the end of construction, so every child must exist before that call.
 * The content starts hidden, and its visibility follows the disclosure button's toggled state.
 */
#include "PurposeGuidance.h"

#include "AppModel.h"
#include "DisclosureButton.h"
#include "ViewStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

PurposeGuidance::PurposeGuidance(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("purposeGuidance"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_disclosure = new DisclosureButton(this);
    m_disclosure->setObjectName(QStringLiteral("purposeDisclosure"));
    m_disclosure->setFont(ViewStyle::font(12));
    layout->addWidget(m_disclosure, 0, Qt::AlignLeft);

    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("purposeContent"));
    auto* content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 8, 0, 0);
    content->setSpacing(9);

    m_pickerRow = new QWidget(m_content);
    auto* pickerRow = new QHBoxLayout(m_pickerRow);
    pickerRow->setContentsMargins(0, 0, 0, 0);
    auto* pickerLabel = new QLabel(tr("Purpose"), m_pickerRow);
    m_picker = new QComboBox(m_pickerRow);
    m_picker->setObjectName(QStringLiteral("purposePicker"));
    m_picker->setAccessibleName(tr("Image purpose"));
    // The window's column scrolls under the pointer: the wheel changes the purpose only once
    // the user has focused the picker.
    ViewStyle::takeWheelOnlyWhenFocused(m_picker);
    pickerLabel->setBuddy(m_picker);
    // The decorative purpose is left out of the picker. While it is set, refresh hides the picker
    // row and shows the decorative row. Each item stores its enum value as int data, which the
    // activated handler and refresh's findData both read back.
    for (ImagePurpose::Case purpose : ImagePurpose::allCases) {
        if (purpose != ImagePurpose::decorative)
            m_picker->addItem(ImagePurpose(purpose).title(), int(purpose));
    }
    pickerRow->addWidget(pickerLabel);
    pickerRow->addWidget(m_picker);
    pickerRow->addStretch();
    content->addWidget(m_pickerRow);

    m_decorativeRow = new QWidget(m_content);
    m_decorativeRow->setObjectName(QStringLiteral("decorativeRow"));
    auto* decorativeRow = new QHBoxLayout(m_decorativeRow);
    decorativeRow->setContentsMargins(0, 0, 0, 0);
    auto* decorativeTitle = new QLabel(tr("Decorative image"), m_decorativeRow);
    decorativeTitle->setFont(ViewStyle::font(13));
    m_describeInstead = new QPushButton(tr("Describe instead"), m_decorativeRow);
    m_describeInstead->setObjectName(QStringLiteral("describeInstead"));
    decorativeRow->addWidget(decorativeTitle);
    decorativeRow->addStretch();
    decorativeRow->addWidget(m_describeInstead);
    content->addWidget(m_decorativeRow);

    m_help = new QLabel(m_content);
    m_help->setObjectName(QStringLiteral("purposeHelp"));
    m_help->setFont(ViewStyle::font(12));
    m_help->setWordWrap(true);
    content->addWidget(m_help);

    m_includeExplanation = new QCheckBox(tr("Include a separate longer explanation"), m_content);
    m_includeExplanation->setObjectName(QStringLiteral("includeExplanation"));
    m_includeExplanation->setFont(ViewStyle::font(12));
    content->addWidget(m_includeExplanation);

    m_useEmptyAltText = new QPushButton(tr("Use empty alt text…"), m_content);
    m_useEmptyAltText->setObjectName(QStringLiteral("useEmptyAltText"));
    m_useEmptyAltText->setFont(ViewStyle::font(12));
    m_useEmptyAltText->setToolTip(tr("Explicitly mark this image as decorative"));
    content->addWidget(m_useEmptyAltText, 0, Qt::AlignLeft);
    layout->addWidget(m_content);
    m_content->setVisible(false);

    connect(m_disclosure, &DisclosureButton::toggled, m_content, &QWidget::setVisible);
    // activated fires only on a user's choice, not on the setCurrentIndex in refresh, so syncing
    // the picker from the model never writes the purpose back.
    connect(m_picker, &QComboBox::activated, this,
        [this](int index) { m_model.setPurpose(ImagePurpose::Case(m_picker->itemData(index).toInt())); });
    connect(m_describeInstead, &QPushButton::clicked, this, [this] {
        // The purpose first, so the new description is a general one.
        m_model.setPurpose(ImagePurpose::automatic);
        m_model.generate();
    });
    // toggled also fires on programmatic changes, which is why refresh blocks this checkbox's
    // signals while syncing it.
    connect(m_includeExplanation, &QCheckBox::toggled, this,
        [this](bool checked) { m_model.setIncludeExplanation(checked); });
    connect(m_useEmptyAltText, &QPushButton::clicked, this, &PurposeGuidance::useEmptyAltTextRequested);

    // Each of these reruns the whole refresh: imageChanged decides whether the empty-alt-text
    // button is enabled, and busyChanged decides whether the content is disabled.
    for (auto signal : {&AppModel::purposeChanged, &AppModel::includeExplanationChanged, &AppModel::imageChanged,
             &AppModel::busyChanged})
        connect(&m_model, signal, this, &PurposeGuidance::refresh);
    refresh();
}

bool PurposeGuidance::expanded() const
{
    return m_disclosure->isChecked();
}

void PurposeGuidance::setExpanded(bool expanded)
{
    m_disclosure->setChecked(expanded);
}

void PurposeGuidance::refresh()
{
    const QPalette colours = palette();
    const ImagePurpose purpose = m_model.purpose();
    const bool decorative = purpose == ImagePurpose::decorative;

    // With the automatic purpose the header reads as an optional section; any other purpose,
    // decorative included, shows its own title. The new text changes the button's size hint, hence
    // the updateGeometry.
    m_disclosure->setText(purpose == ImagePurpose::automatic ? tr("Image purpose · Optional") : purpose.title());
    ViewStyle::setForeground(m_disclosure, ViewStyle::secondary(colours));
    m_disclosure->updateGeometry();

    // While the model is busy the content is disabled, so no purpose change or generate request
    // starts mid-generation; the disclosure itself stays usable.
    m_content->setEnabled(!m_model.busy());
    m_pickerRow->setVisible(!decorative);
    m_decorativeRow->setVisible(decorative);
    if (!decorative) {
        const int index = m_picker->findData(int(purpose.value()));
        if (index != m_picker->currentIndex())
            m_picker->setCurrentIndex(index);
    }
    m_help->setText(purpose.help());
    ViewStyle::setForeground(m_help, ViewStyle::secondary(colours));
    // The explanation switch applies only to charts. For other purposes it is hidden, but it still
    // mirrors the model's value.
    m_includeExplanation->setVisible(purpose == ImagePurpose::chart);
    // The blocker keeps toggled from calling setIncludeExplanation back into the model. Comparing
    // first skips the work when the two already agree.
    if (m_includeExplanation->isChecked() != m_model.includeExplanation()) {
        const QSignalBlocker blocker(m_includeExplanation);
        m_includeExplanation->setChecked(m_model.includeExplanation());
    }
    // Marking an image decorative needs an image, so a null image disables the button.
    m_useEmptyAltText->setEnabled(!m_model.image().isNull());
    ViewStyle::pad(m_useEmptyAltText);
    ViewStyle::pad(m_describeInstead);
}

void PurposeGuidance::changeEvent(QEvent* event)
{
    // Palette changes also arrive while the constructor is still building the children.
    if (m_useEmptyAltText && event->type() == QEvent::PaletteChange)
        refresh();
    QWidget::changeEvent(event);
}
