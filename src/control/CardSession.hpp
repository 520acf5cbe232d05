#pragma once
// The exit's card session as the flows steer it: look for a card, charge the next one, the visit
// paid, the lane reset. The session reads and charges on a thread of its own; none of these
// calls waits for the reader, so each is fine on the lane's loop.

#include <functional>
#include <memory>

namespace virerud::payment { class STI; }

namespace virerud::control {

struct ChargeRequest {
    // The operator has set the rate: a charge the session made earlier in this visit does not
    // keep it from charging this one.
    bool afterOperatorRate = false;
};

class CardSession {
public:
    virtual ~CardSession() = default;
    // A vehicle has settled on loop 1: the session looks for its card now.
    virtual void VisitStarted() = 0;
    // The card just read was not used: the session may read it again, and keeps charging if it
    // was charging.
    virtual void ReadAgain() = 0;
    // Back to reading cards: nothing is charged.
    virtual void Read() = 0;
    // The next card on the reader is charged the visit's amount, as the charges decide it when
    // the deduct goes out (a later rate of the operator replaces an earlier one).
    virtual void Charge(ChargeRequest request) = 0;
    // The visit is paid: its card is neither read nor charged again.
    virtual void Paid() = 0;
    // The lane resets: the session starts afresh for the next visit.
    virtual void Reset() = 0;
    // The session has charged the visit's card.
    virtual bool Charged() const = 0;
};

// Over the lane's payment::STI, which start-up may create after this adapter and which exists
// only at exit gates with a card reader: without it every call does nothing. While `driven`
// says no (the gate's card payment switched off), the flows do not steer the session.
class StiCardSession final : public CardSession {
public:
    StiCardSession(const std::unique_ptr<payment::STI>& sti, std::function<bool()> driven)
        : sti_(sti), driven_(std::move(driven)) {}
    void VisitStarted() override;
    void ReadAgain() override;
    void Read() override;
    void Charge(ChargeRequest request) override;
    void Paid() override;
    void Reset() override;
    bool Charged() const override;

private:
    payment::STI* steered() const;  // null when absent or not driven
    const std::unique_ptr<payment::STI>& sti_;
    std::function<bool()> driven_;
};

}  // namespace virerud::control
