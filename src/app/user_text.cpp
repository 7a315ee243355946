#include "app/user_text.h"

#include "store/db.h"

namespace kavo::app {
namespace {

struct Texts {
  const char* en;
  const char* zh;
};

Texts texts(Reason r) {
  switch (r) {
    case Reason::AiNotReady:
      return {"AI engine not ready: the AI models are not loaded yet",
              "AI 引擎尚未就绪：AI 模型尚未加载"};
    case Reason::FolderIsRoot:
      return {"The whole disk cannot be a library folder: choose a folder of photos",
              "不能把整个磁盘作为图库文件夹，请选择一个照片文件夹"};
    case Reason::FolderIsSystem:
      return {"This is a folder of the system, not of photos: choose a folder of photos",
              "这是系统文件夹，不是照片文件夹，请选择一个照片文件夹"};
    case Reason::FolderIsKavo:
      return {"This folder holds KAVO's own library and cache: choose a folder of photos",
              "此文件夹存放 KAVO 自身的图库与缓存，请选择一个照片文件夹"};
  }
  return {"", ""};
}

}  // namespace

std::string reason_text(store::Db& db, Reason reason) {
  const Texts t = texts(reason);
  auto lang = db.get_setting("language");
  return lang && *lang && **lang == "zh-CN" ? t.zh : t.en;
}

}  // namespace kavo::app
