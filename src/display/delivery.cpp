/*
 * Sends one frame over the link, counts it under the lock, then turns the link's failure tally
 * into an outcome that delivery_problem can word.
 */
#include "display/delivery.h"

Delivery deliver(DisplayLink& link, DisplayLock& lock,
                 std::span<const unsigned char, panel_frame_size> frame, Greeting greeting,
                 const std::function<void()>& meanwhile)
{
    // Cleared before the hello so its failure counts; with sent_already the tally stays, keeping
    // what the earlier hello lost.
    if (greeting == Greeting::send_now) {
        link.reports_not_written = 0;
        link.failures_in_a_row = 0;
        send_hello(link);
    }
    send_frame(link, frame, meanwhile);
    Delivery delivery;
    delivery.frames_on_display = count_frame(lock);
    delivery.reports_not_written = link.reports_not_written;
    // Three failures in a row stop all further writes, so the streak cannot reset before this
    // check; two failures and then a success give reports_lost.
    delivery.outcome = link.reports_not_written == 0 ? Delivery::Outcome::sent
                       : display_gone(link)          ? Delivery::Outcome::display_gone
                                                     : Delivery::Outcome::reports_lost;
    return delivery;
}

std::string delivery_problem(const Delivery& delivery)
{
    const std::string lost = std::to_string(delivery.reports_not_written) + " of " +
                             std::to_string(reports_per_run) +
                             " reports were not written to the display";
    return delivery.outcome == Delivery::Outcome::display_gone
               ? std::string(display_stopped_text) + "; " + lost
               : lost;
}
