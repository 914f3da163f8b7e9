#pragma once

#include <QtGlobal>

class QxSession;
class ServerImage;

// What the mixer window asks of every strip it holds. Set-up calls run with the mirror locked and must
// not take its lock; sync() runs after it is released; preClose() comes before the strip's view is
// removed and its holder freed.
class StripController {
public:
    virtual ~StripController() = default;
    virtual void setImage(ServerImage* image) = 0;
    virtual void setSession(QxSession* session) = 0;
    virtual void sync() = 0;
    virtual void preClose() = 0;
};

// A recorder strip, as the mixer window stacks it (the strip itself lives in another feature and is
// made by name through customViewFromNib).
class RecorderStrip : public StripController {
public:
    // The recorder the strip shows.
    virtual void setUID(quint32 uid) = 0;
    // Places the strip's top edge at y in the recorder container; gives the y of its bottom edge.
    virtual float setPosition(float y) = 0;
};
